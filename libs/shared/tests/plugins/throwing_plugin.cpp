// Built as its own deliverable: it has its own copy of the shared library's statics.
#include "shared/application_category.h"
#include "shared/exception.h"

#include <boost/throw_exception.hpp>

using namespace orvalen::plugin;

extern "C" __attribute__((visibility("default"))) void throwApplicationError(int code)
{
    BOOST_THROW_EXCEPTION(exception::ApplicationException(code)
                          << exception::Path_("/from/the/plugin"));
}

extern "C" __attribute__((visibility("default"))) const void *applicationCategoryAddress()
{
    return &exception::applicationCategory();
}
