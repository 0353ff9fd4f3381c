// Placeholder until the entry points land.
extern "C" int Load(void*, void*) { return 0; }
