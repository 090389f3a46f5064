// Installing one field of a layer's record of hooks.
#pragma once

namespace platform {

// The given function, or the record's do-nothing one when none is given, so
// that every installed hook can be called without a check.
template <typename F>
void install_hook(F& slot, F given, F fallback) {
    slot = given != nullptr ? given : fallback;
}

}  // namespace platform
