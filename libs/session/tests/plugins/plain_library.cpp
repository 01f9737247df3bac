// A shared library that is no Qt plug-in: it carries no metadata.
extern "C" __attribute__((visibility("default"))) int plainLibraryValue()
{
    return 42;
}
