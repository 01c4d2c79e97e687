# Read by cpack before it makes a package.
#
# The packages' files, and the PE header that strip writes anew for the
# exe, carry the release's time instead of the time of the build, so that
# every build of a release gives the same binaries. Without it, strip would
# put the time of day into the exe.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_FRAME_EXPORT_RELEASE_TIME})
