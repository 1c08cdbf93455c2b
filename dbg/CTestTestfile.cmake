# CMake generated Testfile for 
# Source directory: /work/wt-awk
# Build directory: /work/wt-awk/dbg
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
