# GoogleTest and GoogleMock for the Windows cross build, compiled from the
# sources Debian's libgtest-dev and libgmock-dev install, under the target
# names find_package(GTest) gives on Linux.
if(TARGET GTest::gtest)
  return()
endif()
set(kq_gtest_root /usr/src/googletest)
foreach(part googletest googlemock)
  if(NOT EXISTS ${kq_gtest_root}/${part}/src)
    message(FATAL_ERROR "${kq_gtest_root}/${part} is missing (scripts/install-deps)")
  endif()
endforeach()

add_library(kq_win_gtest STATIC ${kq_gtest_root}/googletest/src/gtest-all.cc)
target_include_directories(kq_win_gtest SYSTEM PUBLIC ${kq_gtest_root}/googletest/include)
target_include_directories(kq_win_gtest PRIVATE ${kq_gtest_root}/googletest)
find_package(Threads REQUIRED)
target_link_libraries(kq_win_gtest PUBLIC Threads::Threads)

add_library(kq_win_gtest_main STATIC ${kq_gtest_root}/googletest/src/gtest_main.cc)
target_link_libraries(kq_win_gtest_main PUBLIC kq_win_gtest)

add_library(kq_win_gmock STATIC ${kq_gtest_root}/googlemock/src/gmock-all.cc)
target_include_directories(kq_win_gmock SYSTEM PUBLIC ${kq_gtest_root}/googlemock/include)
target_include_directories(kq_win_gmock PRIVATE ${kq_gtest_root}/googlemock)
target_link_libraries(kq_win_gmock PUBLIC kq_win_gtest)

add_library(GTest::gtest ALIAS kq_win_gtest)
add_library(GTest::gtest_main ALIAS kq_win_gtest_main)
add_library(GTest::gmock ALIAS kq_win_gmock)
