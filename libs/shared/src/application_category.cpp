/*
 * Gives the plugin's own integer error codes a std::error_category, so that they can travel in
 * std::error_code and std::system_error with a readable Russian text. The table and the category
 * object are each built on first use and then shared by all callers.
 */
#include "shared/application_category.h"

#include <string>
#include <unordered_map>

namespace orvalen::plugin::exception {

namespace {

const std::unordered_map<int, std::string> &applicationTexts()
{
    // A function-local static, so a lookup made while other globals are still being constructed
    // finds the table ready.
    static const std::unordered_map<int, std::string> texts{
        {0, "Успешное выполнение операции"},
        {20001, "Общая ошибка"},
        {20002, "Сессия прервана"},
        {20003, "Операция отменена пользователем"},
        {20004, "Модуль не загружен"},
        {20005, "Не найден метод"},
        {20006, "Данные не найдены"},
        {20007, "Не задан идентификатор файла"},
        {20008, "Не задано имя файла"},
        {20009, "Файл не найден"},
        {20010, "Неподдерживаемый механизм конвертации"},
        {20012, "Выходные данные повреждены"},
        {20013, "Отсутствует реализация"},
        {20014, "Ошибка подключения к TSA"},
        {20015, "Ошибка формата запроса"},
        {20016, "Отказ TSA в выдаче штампа времени"},
        {20017, "Ошибка при проверке штампа времени"},
        {20018, "Неизвестная ошибка при работе с сервером или штампом времени"},
        {20019, "Недостаточно свободного места на диске"},
        {20020, "Ошибка сравнения контрольных сумм"},
        {20021, "Превышен максимальный размер файла для подписи заданного типа в 100 Мбайт"},
        {20023, "Превышен максимальный размер ответа в 10 Мбайт"},
        {20024, "Ошибка при формировании файла"},
    };
    return texts;
}

class ApplicationCategory final : public std::error_category
{
public:
    const char *name() const noexcept override { return "Application"; }

    std::string message(int code) const override
    {
        const auto &texts = applicationTexts();
        const auto found = texts.find(code);
        // Codes in the gaps of the table, such as 20011 or 20022, get this fallback and not an
        // exception.
        return found == texts.end() ? "unknown app error" : found->second;
    }
};

} // namespace

const std::error_category &applicationCategory()
{
    // Error codes compare categories by address, so every caller must be given this one object.
    static const ApplicationCategory category;
    return category;
}

} // namespace orvalen::plugin::exception
