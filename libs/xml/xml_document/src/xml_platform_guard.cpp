#include "xml/xml_document/xml_platform_guard.h"

#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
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

unsigned guardCount = 0;

} // namespace

XmlPlatformGuard::XmlPlatformGuard()
{
    const std::lock_guard<std::mutex> lock(guardMutex());
    if (guardCount == 0) {
        xercesc::XMLPlatformUtils::Initialize(xercesc::XMLUni::fgXercescDefaultLocale);
        try {
            xalanc::XalanTransformer::initialize(xalanc::XalanMemMgrs::getDefaultXercesMemMgr());
        } catch (...) {
            xercesc::XMLPlatformUtils::Terminate();
            throw;
        }
    }
    ++guardCount;
}

XmlPlatformGuard::~XmlPlatformGuard()
{
    const std::lock_guard<std::mutex> lock(guardMutex());
    if (--guardCount == 0) {
        xalanc::XalanTransformer::terminate();
        xercesc::XMLPlatformUtils::Terminate();
    }
}

} // namespace orvalen::plugin::xml
