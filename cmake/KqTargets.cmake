# Small helpers that keep warnings and sanitizer flags on our own targets.

function(kq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Sanitizers apply to the whole build so that every library and test agrees.
macro(kq_apply_sanitizers)
  if(KQ_SANITIZE)
    add_compile_options(-fsanitize=${KQ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${KQ_SANITIZE})
  endif()
endmacro()

# Fuzzing instruments the whole build for coverage, with the sanitizers
# that turn a silent fault into a crash; only the fuzz targets link the
# fuzzer's main (kq_fuzz_target in fuzz/).
macro(kq_apply_fuzzing)
  if(KQ_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  endif()
endmacro()

# kq_library(name SOURCES ... DEPS ... PRIVATE_DEPS ...): a static library of
# ours with the project root on its include path. DEPS are what its headers
# need (passed on to its users), PRIVATE_DEPS what only its sources need.
function(kq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kq_warnings(${name})
endfunction()
