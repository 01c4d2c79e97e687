# Read by cpack before it makes a package.
#
# CPack strips the binaries that it packs. On a Windows exe, strip writes a
# new PE header and puts the time of day in it, unless SOURCE_DATE_EPOCH
# names a time. The linker leaves that time at 0 (--no-insert-timestamp),
# and so does the stripped exe, so that builds of one commit are the same.
set(ENV{SOURCE_DATE_EPOCH} 0)
