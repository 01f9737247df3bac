#pragma once

// The platform's standard PKCS#11 header. Every token source includes it through here so
// that the calling convention and packing are those of the installed header.
#include <p11-kit/pkcs11.h>
