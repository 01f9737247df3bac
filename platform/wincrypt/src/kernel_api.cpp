// The thread's last error and the system texts for the codes the stand-in reports.
#include "api_error.h"
#include "text.h"
#include "wincrypt/wincrypt.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// Keeps an error code per thread and turns codes into Russian system texts. The stored code starts
// as ERROR_SUCCESS and is visible only to the thread that set it. Formatting is a separate path:
// it takes the code as an argument, finds its UTF-8 text in a fixed table, converts it to
// Windows-1251 and adds a line end. The result goes either to the caller's buffer or to a new
// block, which the caller must give back through LocalFree.
thread_local DWORD lastError = ERROR_SUCCESS;

// Texts as a Russian system gives them (UTF-8 here; FormatMessageA answers Windows-1251).
const std::map<DWORD, const char *> &messages()
{
    // Built on first use and only read afterwards, so threads can search it without a lock. Each
    // code may appear once, as a map silently drops a repeated key. Different codes may share a
    // text, as E_INVALIDARG and ERROR_INVALID_PARAMETER do. A code with no entry makes
    // FormatMessageA fail, so a newly reported code needs a line here.
    static const std::map<DWORD, const char *> texts = {
        {ERROR_SUCCESS, "Операция успешно завершена."},
        {ERROR_FILE_NOT_FOUND, "Не удается найти указанный файл."},
        {ERROR_TOO_MANY_OPEN_FILES, "Системе не удается открыть файл."},
        {ERROR_ACCESS_DENIED, "Отказано в доступе."},
        {ERROR_INVALID_HANDLE, "Неверный дескриптор."},
        {ERROR_NOT_ENOUGH_MEMORY, "Недостаточно памяти для обработки команды."},
        {ERROR_INVALID_DATA, "Недопустимые данные."},
        {ERROR_WRITE_FAULT, "Системе не удается произвести запись на указанное устройство."},
        {ERROR_READ_FAULT, "Системе не удается произвести чтение с указанного устройства."},
        {ERROR_NOT_SUPPORTED, "Такой запрос не поддерживается."},
        {ERROR_INVALID_PARAMETER, "Параметр задан неверно."},
        {ERROR_INSUFFICIENT_BUFFER, "Область данных, переданная системному вызову, слишком мала."},
        {ERROR_INVALID_NAME, "Синтаксическая ошибка в имени файла, имени папки или метке тома."},
        {ERROR_ALREADY_EXISTS, "Невозможно создать файл, так как он уже существует."},
        {ERROR_BAD_FILE_TYPE, "Файл не является обычным файлом."},
        {ERROR_FILE_TOO_LARGE, "Размер файла превышает допустимый предел."},
        {ERROR_MORE_DATA, "Имеются дополнительные данные."},
        {ERROR_NO_MORE_ITEMS, "Больше данных нет."},
        {ERROR_CANCELLED, "Операция была отменена пользователем."},
        {E_INVALIDARG, "Параметр задан неверно."},
        {NTE_BAD_UID, "Неправильный идентификатор."},
        {NTE_BAD_HASH, "Неправильное хеш-значение."},
        {NTE_BAD_KEY, "Неправильный ключ."},
        {NTE_BAD_LEN, "Неправильная длина."},
        {NTE_BAD_DATA, "Неправильные данные."},
        {NTE_BAD_SIGNATURE, "Неправильная подпись."},
        {NTE_BAD_VER, "Неправильная версия поставщика."},
        {NTE_BAD_ALGID, "Указан неправильный алгоритм."},
        {NTE_BAD_FLAGS, "Указаны неправильные флаги."},
        {NTE_BAD_TYPE, "Указан неправильный тип."},
        {NTE_BAD_KEY_STATE, "Ключ недействителен для использования в указанном состоянии."},
        {NTE_BAD_HASH_STATE,
         "Хеш-значение недействительно для использования в указанном состоянии."},
        {NTE_NO_KEY, "Ключ не существует."},
        {NTE_NO_MEMORY, "Недостаточно памяти для выполнения этой операции."},
        {NTE_EXISTS, "Объект уже существует."},
        {NTE_PERM, "Отказано в доступе."},
        {NTE_NOT_FOUND, "Объект не найден."},
        {NTE_BAD_PROVIDER, "Указан неправильный поставщик."},
        {NTE_BAD_PROV_TYPE, "Указан неправильный тип поставщика."},
        {NTE_BAD_PUBLIC_KEY, "Неправильный открытый ключ поставщика."},
        {NTE_BAD_KEYSET, "Набор ключей не существует."},
        {NTE_PROV_TYPE_NOT_DEF, "Тип поставщика не определен."},
        {NTE_PROV_TYPE_ENTRY_BAD, "Неправильный тип поставщика в списке установленных."},
        {NTE_KEYSET_NOT_DEF, "Запрошенный поставщик не существует."},
        {NTE_KEYSET_ENTRY_BAD, "Неправильный зарегистрированный набор ключей."},
        {NTE_PROV_TYPE_NO_MATCH, "Тип поставщика не совпадает с зарегистрированным значением."},
        {NTE_PROVIDER_DLL_FAIL, "Не удается загрузить или инициализировать поставщика."},
        {NTE_BAD_KEYSET_PARAM, "Неправильный параметр набора ключей."},
        {NTE_FAIL, "Внутренняя ошибка."},
        {NTE_SYS_ERR, "Системная ошибка при выполнении операции."},
        {NTE_SILENT_CONTEXT,
         "Поставщик не может выполнить действие, поскольку контекст был получен как "
         "не требующий вмешательства пользователя."},
        {NTE_INVALID_HANDLE, "Неправильный дескриптор."},
        {NTE_INVALID_PARAMETER, "Параметр задан неверно."},
        {NTE_NOT_SUPPORTED, "Запрошенная операция не поддерживается."},
        {NTE_NO_MORE_ITEMS, "Больше данных нет."},
        {CRYPT_E_NOT_FOUND, "Объект или свойство не найдено."},
        {CRYPT_E_EXISTS, "Объект или свойство уже существует."},
        {CRYPT_E_ASN1_ERROR, "Ошибка ASN1."},
        {CRYPT_E_ASN1_CORRUPT, "ASN1: поврежденные данные."},
        {CRYPT_E_ASN1_BADTAG, "ASN1: неправильный тег."},
        {SCARD_E_NO_SUCH_CERTIFICATE, "Запрошенный сертификат не существует."},
        {SCARD_W_WRONG_CHV, "Введен неправильный PIN-код."},
        {SCARD_W_CHV_BLOCKED,
         "Карта не может быть использована, так как превышено максимальное число "
         "попыток ввода PIN-кода."},
        {SCARD_W_CANCELLED_BY_USER, "Действие отменено пользователем."},
    };
    return texts;
}

} // namespace

} // namespace orvalen::plugin::wincrypt::standin

using namespace orvalen::plugin::wincrypt::standin;

DWORD GetLastError(void)
{
    // Reading does not clear the code; it stays until the next write on this thread.
    return lastError;
}

void SetLastError(DWORD dwErrCode)
{
    // Any value is accepted, including codes that have no text in the table.
    lastError = dwErrCode;
}

// Returns the length of the text in bytes without the terminator, or 0 on failure. The source,
// language and insert arguments play no part, so the text is Russian whatever language is asked
// for.
DWORD FormatMessageA(DWORD dwFlags,
                     LPCVOID lpSource,
                     DWORD dwMessageId,
                     DWORD dwLanguageId,
                     LPSTR lpBuffer,
                     DWORD nSize,
                     va_list *Arguments)
{
    return guarded<DWORD>(0, [&]() -> DWORD {
        // Only system messages are available. The buffer pointer is needed in both modes, since in
        // allocation mode it is where the address of the block is written.
        if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
        }
        const auto found = messages().find(dwMessageId);
        if (found == messages().end()) {
            fail(ERROR_MR_MID_NOT_FOUND);
        }
        // The conversion comes before any size check, because the sizes are those of the
        // Windows-1251 text, one byte per character. "Ошибка ASN1." has 12 characters, so with the
        // line end it is 14 bytes and needs a buffer of 15.
        const std::string text = utf8ToCp1251Lossy(found->second) + "\r\n";
        // In this mode nSize is a minimum block size, not a limit: for a 14-byte text, 0 allocates
        // 15 bytes and 100 allocates 100.
        if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
            // lpBuffer is really an LPSTR* that receives a block for LocalFree.
            char *block =
                static_cast<char *>(std::malloc(std::max<std::size_t>(text.size() + 1, nSize)));
            // Checked before the caller's pointer is written, so that pointer keeps its old value
            // when memory runs out.
            if (block == nullptr) {
                fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            // The extra byte copies the terminator that c_str guarantees.
            std::memcpy(block, text.c_str(), text.size() + 1);
            *reinterpret_cast<char **>(lpBuffer) = block;
        } else {
            // The terminator counts here: a 14-byte text is refused with nSize 14 and fits with
            // 15. The text is not cut short, and a refused buffer stays untouched.
            if (nSize < text.size() + 1) {
                fail(ERROR_INSUFFICIENT_BUFFER);
            }
            std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
        }
        return static_cast<DWORD>(text.size());
    });
}

// Counterpart of the malloc in FormatMessageA, so it must be given only blocks from that
// allocator. Null is allowed because free ignores it, and the null result is the API's sign of
// success.
HLOCAL LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    return nullptr;
}
