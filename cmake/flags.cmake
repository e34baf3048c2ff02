# Flags shared by every target of the project.
add_library(palv_flags INTERFACE)
add_library(palv::flags ALIAS palv_flags)
target_compile_features(palv_flags INTERFACE cxx_std_20)
target_compile_options(palv_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
# g++ 12 reports a false mismatched new/delete on asio coroutine frames.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(palv_flags INTERFACE -Wno-mismatched-new-delete)
endif()
# Standalone asio, without Boost.
target_compile_definitions(palv_flags INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# asio 1.22 detects clang's coroutines only through <experimental/coroutine>, which libstdc++
# lacks; clang 16 has the standard ones, so they are named for every target (the fuzz targets too).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
# mold links the tree's forty-odd programs in a fraction of GNU ld's time, which a change to one
# library otherwise spends relinking every test program.
find_program(PALV_MOLD mold)
if(PALV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
  target_compile_options(palv_flags INTERFACE -Werror)
endif()

# PALV_SANITIZE: OFF, ON (address and undefined behaviour) or thread (data races; run by hand,
# never in CI: it cannot be combined with the address sanitizer).
set(PALV_SANITIZE OFF CACHE STRING "Sanitizers: OFF, ON (address and undefined behaviour) or thread")
set_property(CACHE PALV_SANITIZE PROPERTY STRINGS OFF ON thread)
if(PALV_SANITIZE STREQUAL "thread")
  target_compile_options(palv_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  # The sanitizer's instrumentation makes g++ warn of uninitialised members inside the standard
  # library, and of atomic_thread_fence, which it does not model.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(palv_flags INTERFACE -Wno-maybe-uninitialized -Wno-tsan)
  endif()
  target_link_options(palv_flags INTERFACE -fsanitize=thread)
elseif(PALV_SANITIZE)
  # Undefined behaviour ends the process like a memory fault does, so the test that shows it fails.
  # Without the dynamic-type (vptr) check: WebKitGTK's JavaScriptCore is built without RTTI and,
  # tearing down its VM, calls the standard library's shared_ptr code through the copy our
  # programs export, whose check then finds no type information on JavaScriptCore's objects.
  # Use of a freed or foreign object is still caught by the address sanitizer.
  target_compile_options(palv_flags INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # The sanitizers' checks make g++ warn of uninitialised members inside the standard library.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(palv_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
  target_link_options(palv_flags INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
endif()
