# PALV_WITH_DISPLAY: the launcher that runs a test under an Xvfb display of its own
# (display/with_display.sh); empty where Xvfb is missing, and the window tests are then not run.
find_program(PALV_XVFB Xvfb)
if(PALV_XVFB)
  set(PALV_WITH_DISPLAY "${CMAKE_CURRENT_SOURCE_DIR}/display/with_display.sh" CACHE INTERNAL "")
else()
  set(PALV_WITH_DISPLAY "" CACHE INTERNAL "")
endif()
