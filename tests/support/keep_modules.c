/* Linked into the tests of sanitizer builds only: shared libraries stay loaded until the process
   ends, so that LeakSanitizer, which looks at the leaks at exit, can still name the library of a
   leak made by code that was unloaded earlier (Mesa's driver, the camera libraries OpenCV probes).
   Without a name a leak cannot be told apart from one of the kit's own code. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
