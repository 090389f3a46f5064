// PCBOARD.SYS and the caller's USERS record with any bytes: validation, the
// derived values, the time left and every macro that shows them (the MBF
// doubles included), then the write-back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

#include "fuzz_support.h"
#include "lifecycle/time_limits.h"
#include "support/format.h"
#include "terminal/macros.h"

namespace {

// Every macro name, each once, then each as the shell form sees it.
constexpr const char* kShown =
    "$2$ $3$ $4$ $5W$ $6W$ $7L$ $8S$ $C$ $B$ $N$ $R$ $@$ $FIRST$ $SCRATCH$ $MAIL$ $SYSOP$ $NAME$ "
    "$CONF$ $TIME$ $NODE$ $CONFNUM$ @BOARDNAME@ @BYTELIMIT@ @BYTESLEFT@ @CITY@ @DATAPHONE@ "
    "@DAYBYTES@ @DLBYTES@ @DLFILES@ @EXPDATE@ @FIRST@ @HOMEPHONE@ @INCONF@ @LASTDATEON@ "
    "@LASTTIMEON@ @NUMCALLS@ @NUMTIMESON@ @SECURITY@ @SYSDATE@ @SYSTIME@ @TIMELEFT@ @TIMELIMIT@ "
    "@TIMEUSED@ @UPBYTES@ @UPFILES@ @USER@ $LASTMSGNO$ $MSGCOUNT$ $YES$ $NO$ @EVENT@ $IFMEMBER-1$ "
    "@BPS@ @HOTKEYS@ @CHATPAGE@ @EARNBYTES@ @HIMSGREAD@ @LUSER@ $DEFAULT$ $RED$ @X1F";

void show_mbf(const support::MbfDouble& v) {
    double real = support::mbf_to_real(v);
    fuzz::check(!std::isnan(real), "MBF is never NaN");
    (void)support::mbf_whole(v);
    // Beyond a long is the run-time's bad-float failure, as in the BASIC it came from.
    fuzz::guarded([&] { (void)support::mbf_long(v); });
    (void)support::mbf_text(v);
    (void)support::kbytes_text(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    const bool fix_record_no = in.ConsumeBool();  // reach the USERS record more often
    const bool check_expiry = in.ConsumeBool();
    const bool dat_read = in.ConsumeBool();
    const uint8_t minutes = in.ConsumeIntegral<uint8_t>();
    std::string sys = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 160));
    std::string user = in.ConsumeBytesAsString(support::kUserRecordSize);
    std::string mbf = in.ConsumeBytesAsString(8);

    fuzz::door_start();
    support::run.mode_letter = '-';  // the caller's time counts
    support::pcb_dat.check_expiry = check_expiry;
    support::pcb_dat_read = dat_read;
    platform::advance_fake_clock(static_cast<uint32_t>(minutes) * 60000u);
    if (fix_record_no && sys.size() >= 25) {
        sys[23] = 1;
        sys[24] = 0;
    }
    fuzz::write_file("PCBOARD.SYS", sys);
    fuzz::write_file("USERS", user);

    if (!fuzz::guarded([] { lifecycle::check_pcboard_sys(); })) return 0;
    fuzz::check(support::caller.connect_text.size() <= 8 && support::caller.first_name.size() <= 20 &&
                    support::caller.caller_name.size() <= 30,
                "derived texts cut");
    if (!fuzz::guarded([] { lifecycle::read_user_record(); })) return 0;
    fuzz::guarded([] {
        (void)lifecycle::time_left();
        (void)support::minutes_used();
        (void)lifecycle::minutes_to_event();
    });

    using namespace lifecycle;
    using namespace support;
    for (Field f : {users::daily_bytes, users::download_bytes, users::upload_bytes})
        show_mbf(get_mbf(user_record.bytes, f));
    support::MbfDouble raw{};
    for (std::size_t i = 0; i < mbf.size(); ++i) raw[i] = static_cast<uint8_t>(mbf[i]);
    show_mbf(raw);

    fuzz::guarded([] {
        support::Text shown = kShown;
        terminal::expand_macros(shown);
        support::Text for_shell = kShown;
        terminal::expand_macros_for_shell(for_shell);
    });
    fuzz::guarded([] {
        lifecycle::write_user_record();
        lifecycle::write_pcboard_sys();
    });
    return 0;
}
