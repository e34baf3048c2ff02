# Build settings. No key or secret lives in the source: keys are generated or passed in here.
set(PALV_PLATFORM "linux" CACHE STRING "Platform name of this build as reported to peers and sites")
set(PALV_PLATFORM_TARGET "linux-x86_64" CACHE STRING "Platform-and-architecture name of this build")

# The application's own updater: the manifest URL (https, ".../app/latest.json") and the
# minisign public key its artifacts are signed with, as the standard base64 of the key file
# (a key line "RW..." or the two-line file are accepted too). Both empty in a build that does
# not update itself; the updater then answers that it is not configured.
set(PALV_UPDATER_ENDPOINT "" CACHE STRING "URL of the application's update manifest (https)")
set(PALV_UPDATER_PUBKEY "" CACHE STRING
  "minisign public key that application updates are signed with")
