// Fontconfig, which Qt loads to draw text, keeps its configuration in memory
// it never frees; that is no leak of ours.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
