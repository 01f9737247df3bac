#pragma once

#include "session/module.h"
#include "softtoken/tests/fixture.h"

#include <QObject>
#include <QPluginLoader>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvalen::plugin::module::testing {

/// A token module loaded from its plugin file (MODULE_FILE) like the host loads it, over a
/// fresh soft-token root; the module's library override variable is cleared afterwards.
class TokenModuleTest : public softtoken::testing::SoftTokenTest
{
protected:
    explicit TokenModuleTest(std::string libraryVariable)
        : libraryVariable(std::move(libraryVariable))
    {}

    void SetUp() override
    {
        SoftTokenTest::SetUp();
        beforeLoad();
        loader.setFileName(MODULE_FILE);
        ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
        object = loader.instance();
        module = dynamic_cast<Module *>(object);
        ASSERT_NE(module, nullptr);
    }

    void TearDown() override
    {
        // The module ends (finalising its library) while the application still exists.
        loader.unload();
        ::unsetenv(libraryVariable.c_str());
        afterUnload();
        SoftTokenTest::TearDown();
    }

    /// What a module needs in place before it loads.
    virtual void beforeLoad() {}

    virtual void afterUnload() {}

    /// A copy of the soft token under a vendor's file name, made the module's library.
    std::string useVendorCopy(const std::string &fileName)
    {
        const std::string copy = work() + "/" + fileName;
        boost::filesystem::copy_file(SOFTTOKEN_MODULE, copy);
        ::setenv(libraryVariable.c_str(), copy.c_str(), 1);
        return copy;
    }

    const std::string libraryVariable;
    QPluginLoader loader;
    QObject *object = nullptr;
    Module *module = nullptr;
};

} // namespace orvalen::plugin::module::testing
