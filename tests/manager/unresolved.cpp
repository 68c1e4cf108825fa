// A library with a function that calls a symbol no library defines: lazy
// binding opens it, immediate binding refuses it.
extern "C" int zr_fake_symbol_nobody_defines(void);

extern "C" __attribute__((visibility("default"))) int SKF_CallsTheMissingSymbol(void)
{
    return zr_fake_symbol_nobody_defines();
}
