#pragma once

#include "xml/xml_document/xml_platform_guard.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvalen::plugin::xml::testing {

/// Keeps the XML libraries initialised for the whole test program, as the crypto module
/// does for the host.
class XmlEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override { guard_ = std::make_unique<XmlPlatformGuard>(); }

    void TearDown() override { guard_.reset(); }

private:
    std::unique_ptr<XmlPlatformGuard> guard_;
};

} // namespace orvalen::plugin::xml::testing
