# Read by ctest after the discovered tests: tests whose timing a busy machine
# would stretch run alone.
set_tests_properties(Lifecycle.UnloadWhileThreadEndsAreHeldUpBeforeTheyAreCounted
  Lifecycle.ThreadEndsHeldUpInASlotReadAsTheLibraryUnloadsFreeTheirRecords PROPERTIES RUN_SERIAL TRUE)
