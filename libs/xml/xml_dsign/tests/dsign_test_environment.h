#pragma once

#include "xml/xml_document/xml_platform_guard.h"
#include "xml/xml_dsign/xml_security_guard.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvalen::plugin::xml::testing {

/// Keeps the XML libraries and XML-Security-C initialised for the whole test program.
class DsignEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        platform_ = std::make_unique<XmlPlatformGuard>();
        security_ = std::make_unique<XmlSecurityGuard>();
    }

    void TearDown() override
    {
        security_.reset();
        platform_.reset();
    }

private:
    std::unique_ptr<XmlPlatformGuard> platform_;
    std::unique_ptr<XmlSecurityGuard> security_;
};

} // namespace orvalen::plugin::xml::testing
