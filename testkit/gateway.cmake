# The stand-in gw and wsl.exe programs.
