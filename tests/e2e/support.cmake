# The end-to-end support library: the harness, the fixture board, the
# caller's end of the line and the fault tests' shared checks. The e2e
# tests, the memory checks and the benchmark link it; tests/ and bench/
# include this file once the door's targets exist.
find_package(Threads REQUIRED)

add_library(e2e_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixture_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caller_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_support.cpp)
target_include_directories(e2e_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(e2e_support PUBLIC util Threads::Threads)

# The door the harness runs, and its test build with fault injection where
# this build has one (the benchmark's has not).
if(TARGET tavlorin_faulty)
  set(E2E_FAULTY_DOOR "$<TARGET_FILE:tavlorin_faulty>")
else()
  set(E2E_FAULTY_DOOR "")
endif()
target_compile_definitions(e2e_support PRIVATE
  TAVLORIN_BINARY="$<TARGET_FILE:tavlorin>"
  TAVLORIN_FAULTY_BINARY="${E2E_FAULTY_DOOR}")
