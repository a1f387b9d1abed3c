# Build settings of the fuzz build (QM_FUZZ=ON): every library and target is compiled with
# AddressSanitizer, UndefinedBehaviorSanitizer and gcc's basic-block callbacks, which
# edge_map.c turns into the edge map of afl++'s runtime.
set(QM_AFL_DIR "/usr/lib/afl" CACHE PATH "Folder of afl++'s runtime objects (afl-compiler-rt.o, libAFLDriver.a)")
find_file(QM_AFL_RUNTIME afl-compiler-rt.o PATHS ${QM_AFL_DIR} NO_DEFAULT_PATH REQUIRED)
find_file(QM_AFL_DRIVER libAFLDriver.a PATHS ${QM_AFL_DIR} NO_DEFAULT_PATH REQUIRED)

set(QM_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
add_compile_options(-O1 -g -fno-omit-frame-pointer ${QM_FUZZ_SANITIZERS} -fsanitize-coverage=trace-pc)
add_link_options(${QM_FUZZ_SANITIZERS})
# With the sanitizers at -O1, g++ 12 reports -Wmaybe-uninitialized inside libstdc++'s <regex> and
# <functional> (false positives of its inlining); the ordinary builds keep the warning.
add_compile_options(-Wno-maybe-uninitialized)

# Line coverage of replayed inputs (fuzz/coverage); not for fuzzing itself.
option(QM_FUZZ_COVERAGE "Count line coverage with gcov in the fuzz build" OFF)
if(QM_FUZZ_COVERAGE)
  add_compile_options(--coverage)
  add_link_options(--coverage)
endif()
