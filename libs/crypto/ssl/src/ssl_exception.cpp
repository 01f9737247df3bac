/*
 * Defines the "Ssl" error category and the exception that carries its codes. A code is turned into
 * its text through the single category object, while details about the failed value travel as
 * separate attached information. withLastError joins the two by attaching the current OpenSSL
 * error text to a new exception.
 */
#include "crypto/ssl/ssl_exception.h"

#include "crypto/ssl/tools.h"

#include <map>

namespace orvalen::plugin::ssl::exception {

namespace {

class SslCategory final : public std::error_category
{
public:
    const char *name() const noexcept override { return "Ssl"; }

    std::string message(int code) const override
    {
        // Built on the first call and shared by later ones.
        static const std::map<int, std::string> texts{
            {50001, "Общая ошибка ssl"},
            {50002, "Ошибка инициализации"},
            {50003, "Ошибка загрузки engine"},
            {50004, "Ошибка выгрузки engine"},
            {50005, "Ошибка инициализации engine"},
            {50006, "Ошибка установки engine по умолчанию"},
            {50007, "Ошибка получения CMS подписи"},
            {50008, "Ошибка валидации подписи"},
            {50009, "Ошибка добавления метки времени"},
            {50010, "Ошибка дайджеста"},
            {50011, "Ошибка установки алгоритма"},
            {50012, "Ошибка установки сообщения"},
            {50013, "Ошибка установки генератора случайных чисел"},
            {50014, "Ошибка установки значения"},
            {50015, "Ошибка добавления атрибута CSR"},
            {50016, "Ошибка установки публичного ключа в CSR"},
            {50017, "Ошибка подписи CSR"},
            {50018, "Ошибка формирования CSR"},
            {50019, "Ошибка добавления подписанного атрибута подписи"},
            {50040, "Ошибка чтения XML"},
            {50041, "Ошибка получения корневого элемента XML"},
            {50042, "Ошибка поиска узла XML"},
            {50043, "Ошибка создания узла XML"},
            {50044, "Ошибка конвертации CMS"},
            {50045, "Ошибка инициализации CMS"},
            {50046, "Ошибка записи в BIO"},
        };
        const auto found = texts.find(code);
        // An unlisted code gets a fixed text instead of an error.
        return found == texts.end() ? "unknown ssl error" : found->second;
    }
};

} // namespace

const std::error_category &sslCategory()
{
    // Error codes compare their categories by address, so a single instance has to serve all
    // callers.
    static const SslCategory category;
    return category;
}

SslException::SslException(int code)
    : Exception(std::error_code(code, sslCategory()))
{}

SslException::~SslException() = default;

const char *SslException::message() const noexcept
{
    try {
        // Kept in the object so that the returned pointer outlives this call; the next call
        // replaces the text.
        messageText_ = sslCategory().message(code().value());
        return messageText_.c_str();
    } catch (...) {
        // Building the text can run out of memory, and an exception leaving a noexcept function
        // would end the process.
        return ownMessage().c_str();
    }
}

// Works on a copy and returns it, so the call can stand directly inside a throw expression.
SslException attachModule(SslException error, const std::string &text)
{
    error << Module_(text);
    return error;
}

SslException withLastError(int code)
{
    // The error text is read before the exception is built.
    const std::string text = tools::lastError();
    return attachModule(SslException(code), text);
}

} // namespace orvalen::plugin::ssl::exception
