// Ties the plug-in to a library that is not on its search path, so that it cannot be loaded.
extern "C" int plainLibraryValue();

extern "C" __attribute__((visibility("default"))) int fixtureDependencyValue()
{
    return plainLibraryValue();
}
