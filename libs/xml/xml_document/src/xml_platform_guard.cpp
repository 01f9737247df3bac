#include "xml/xml_document/xml_platform_guard.h"

#include "pair_safe_transcoder.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_string.h"

#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <mutex>

namespace orvalen::plugin::xml {

namespace {

// The libraries keep process-wide state that Xalan does not count, so the guards share one
// count under one lock.
std::mutex &guardMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by guardMutex().
unsigned guardCount = 0;

/// The use the process keeps once asked to, given back when the process ends.
struct KeptUse
{
    bool requested = false; // guarded by guardMutex()
    bool held = false;      // guarded by guardMutex()

    KeptUse() = default;
    KeptUse(const KeptUse &) = delete;
    KeptUse &operator=(const KeptUse &) = delete;
    ~KeptUse();
};

KeptUse &keptUse()
{
    static KeptUse use;
    return use;
}

void releaseOne()
{
    if (--guardCount == 0) {
        xalanc::XalanTransformer::terminate();
        xercesc::XMLPlatformUtils::Terminate();
    }
}

KeptUse::~KeptUse()
{
    const std::lock_guard<std::mutex> lock(guardMutex());
    if (held) {
        held = false;
        releaseOne();
    }
}

/// Documents are written in the table's byte encoding too: its transcoder must never split a
/// character beyond the BMP.
void registerByteEncodings()
{
    std::u16string name = toXml(XmlDocument::encodingName(XmlDocument::Windows1251));
    // The library looks encodings up by their upper-case names.
    xercesc::XMLString::upperCaseASCII(&name[0]);
    internal::PairSafeTranscoder::registerFor(name.c_str());
}

} // namespace

XmlPlatformGuard::XmlPlatformGuard()
{
    const std::lock_guard<std::mutex> lock(guardMutex());
    if (guardCount == 0) {
        xercesc::XMLPlatformUtils::Initialize(xercesc::XMLUni::fgXercescDefaultLocale);
        try {
            xalanc::XalanTransformer::initialize(xalanc::XalanMemMgrs::getDefaultXercesMemMgr());
            registerByteEncodings();
        } catch (...) {
            xercesc::XMLPlatformUtils::Terminate();
            throw;
        }
    }
    ++guardCount;
    KeptUse &kept = keptUse();
    if (kept.requested && !kept.held) {
        kept.held = true;
        ++guardCount;
    }
}

XmlPlatformGuard::~XmlPlatformGuard()
{
    const std::lock_guard<std::mutex> lock(guardMutex());
    releaseOne();
}

void XmlPlatformGuard::keepFromFirstUse()
{
    // The lock is made before the kept use, so that it outlives the kept use's end.
    const std::lock_guard<std::mutex> lock(guardMutex());
    keptUse().requested = true;
}

} // namespace orvalen::plugin::xml
