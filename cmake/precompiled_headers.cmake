# Precompiled headers: asio, nlohmann/json and the standard library are parsed in nearly every
# translation unit. They are precompiled once per set of flags, in a donor target of their own,
# and every target of the project reuses the donor's header (REUSE_FROM), so that the whole tree
# compiles them a handful of times instead of once per target. The project's own headers stay
# out: a change to one of them would otherwise recompile every file.
# On by default for clang (the sanitizer tree), where a file compiles in 0.65 to 0.8 of its time
# without. g++ 12 gains nothing from it here: what it saves in parsing it spends again on
# the header's pending template instantiations in every file (0.95 to 1.05 on the heavy files,
# 1.7 on a light one), so a g++ tree builds without unless configured with -DPALV_PCH=ON.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(palv_pch_default ON)
else()
  set(palv_pch_default OFF)
endif()
option(PALV_PCH "Precompile the heavy third-party headers once for the whole tree" ${palv_pch_default})

# ccache caches files built on a precompiled header only when told that the header's macros
# and timestamps may be left out of its key (the header's contents still are in it), and that
# the header may be newer than the compile that reads it, as a header built just before is.
if(PALV_PCH AND CCACHE_PROGRAM)
  set(palv_ccache ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${palv_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${palv_ccache})
endif()

# The headers of the precompiled header: those most translation units include, and the
# heaviest of them to parse.
set(PALV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <exception> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread>
  <unordered_map> <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/error.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
  <asio/this_coro.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>
  <nlohmann/json.hpp>)

# palv_pch_donor(NAME HEADERS... [LIBS ...]): an object library that only compiles the given
# headers into a precompiled header, with palv::flags and LIBS, for targets of the same flags
# to reuse (palv_reuse_pch). Its flags must be exactly theirs: the compiler refuses a
# precompiled header built with other options (g++ warns, an error under -Werror; clang fails).
function(palv_pch_donor name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  if(NOT PALV_PCH)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Only the precompiled header of this target is used.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE palv::flags palv_asio nlohmann_json::nlohmann_json ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  # Without the headers' timestamps in it, clang's header is cached (ccache) like g++'s.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# palv_reuse_pch(TARGET DONOR): TARGET's sources start from DONOR's precompiled header.
function(palv_reuse_pch target donor)
  if(PALV_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# A precompiled header holds one setting of POSIX thread support, and the desktop libraries'
# flags (pkg-config) bring -pthread to the files that use them: every file takes it.
if(PALV_PCH)
  target_compile_options(palv_flags INTERFACE -pthread)
endif()
palv_pch_donor(palv_pch HEADERS ${PALV_PCH_HEADERS})

# palv_reuse_pch_below(DIR): every target of DIR and its subdirectories that takes the project's
# flags (palv::flags) and has no precompiled header of its own reuses palv_pch. Called once,
# after the whole tree is declared; targets of other flags (the test programs' -Og) name their
# own donor first.
function(palv_reuse_pch_below dir)
  if(NOT PALV_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(libs ${target} LINK_LIBRARIES)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT own AND NOT reused
        AND ("palv::flags" IN_LIST libs OR "palv_flags" IN_LIST libs))
      target_precompile_headers(${target} REUSE_FROM palv_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    palv_reuse_pch_below(${subdir})
  endforeach()
endfunction()
