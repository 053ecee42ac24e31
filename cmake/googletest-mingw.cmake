# GoogleTest for the Windows test programs, compiled with mingw from
# Debian's sources in /usr/src/googletest.
set(BRACKWATER_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
add_library(gtest_win STATIC
  ${BRACKWATER_GTEST_SRC}/googletest/src/gtest-all.cc
  ${BRACKWATER_GTEST_SRC}/googlemock/src/gmock-all.cc)
target_include_directories(gtest_win SYSTEM PUBLIC
  ${BRACKWATER_GTEST_SRC}/googletest/include ${BRACKWATER_GTEST_SRC}/googlemock/include
  PRIVATE ${BRACKWATER_GTEST_SRC}/googletest ${BRACKWATER_GTEST_SRC}/googlemock)
add_library(gtest_main_win STATIC ${BRACKWATER_GTEST_SRC}/googletest/src/gtest_main.cc)
target_link_libraries(gtest_main_win PUBLIC gtest_win)
add_library(GTest::gtest ALIAS gtest_win)
add_library(GTest::gmock ALIAS gtest_win)
add_library(GTest::gtest_main ALIAS gtest_main_win)
