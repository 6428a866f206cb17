/* A shared library that loads but offers none of the plug-in entry points. */
int host_test_not_a_plugin(void) { return 0; }
