# Compile settings of everything built from the native headers: the extension
# modules and the plain C++ tests. One place, so that a test compiles a header
# exactly as the module that ships it does.

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

find_package(OpenMP REQUIRED COMPONENTS CXX)

# scripts/sanitize.sh turns this on in build trees of its own.
option(NUVARO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# The project's own builds (scripts/env.sh, the native tests) turn this on, so that a new
# warning fails them. Off by default: a user's `pip install` with a newer compiler, which
# may warn where this one does not, still builds.
option(NUVARO_WARNINGS_AS_ERRORS "Fail the build on any compiler warning" OFF)

get_filename_component(NUVARO_NATIVE_INCLUDE_DIR "${CMAKE_CURRENT_LIST_DIR}/../src/native" ABSOLUTE)

function(nuvaro_native_settings target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
  target_include_directories(${target} PRIVATE ${NUVARO_NATIVE_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
  # The quantiser needs two separately rounded operations, never a fused multiply-add.
  # -Werror=switch: every choice over a kernel's variants is a switch with no default,
  # so a new variant does not build until each of them handles it.
  target_compile_options(${target} PRIVATE -O3 -ffp-contract=off -Wall -Wno-missing-field-initializers
                         -Werror=switch)
  if(NUVARO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(NUVARO_SANITIZE)
    # Undefined behaviour aborts instead of printing and going on, so that it fails the run;
    # -g and frame pointers give the reports file and line.
    set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    target_compile_options(${target} PRIVATE ${sanitizers} -fno-omit-frame-pointer -g)
    target_link_options(${target} PRIVATE ${sanitizers})
  endif()
endfunction()
