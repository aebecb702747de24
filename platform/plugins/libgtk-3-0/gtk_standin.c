/* Stand-in for the libgtk-3-0 plug-in library of e7u1 roots: one exported marker. */
__attribute__((visibility("default"))) int velm_gtk_standin_version(void);

int velm_gtk_standin_version(void) { return 1; }
