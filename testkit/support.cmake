# palv_testkit_support: the small helpers that test programs share (temporary folders, reading
# and writing files, scoped environment variables).
add_library(palv_testkit_support STATIC
  support/files.cpp
  support/other_user.cpp
  support/scoped_env.cpp
  support/temp_dir.cpp
)
target_include_directories(palv_testkit_support PUBLIC ${PROJECT_SOURCE_DIR}/testkit ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_testkit_support PUBLIC palv::flags)
