# The retention kill test forks hundreds of children and takes minutes in a sanitizer build.
list(APPEND long_suites KillTest)
