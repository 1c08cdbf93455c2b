# Lays out DIR with one symlink per applet name pointing at EXE.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
file(STRINGS ${NAMES} names)
foreach(n ${names})
  file(CREATE_LINK ${EXE} ${DIR}/${n} SYMBOLIC)
endforeach()
file(CREATE_LINK ${EXE} ${DIR}/corvane SYMBOLIC)
