# Build settings. No key or secret lives in the source: keys are generated or passed in here.
set(PALV_PLATFORM "linux" CACHE STRING "Platform name of this build as reported to peers and sites")
set(PALV_PLATFORM_TARGET "linux-x86_64" CACHE STRING "Platform-and-architecture name of this build")
