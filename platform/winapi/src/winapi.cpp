// Placeholder so the library has a translation unit until the first stand-in lands.
