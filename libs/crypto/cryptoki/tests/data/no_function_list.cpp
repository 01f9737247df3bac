// A library that loads like a vendor's but exports no PKCS#11 entry point.
extern "C" __attribute__((visibility("default"))) int notAFunctionList()
{
    return 0;
}
