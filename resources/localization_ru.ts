<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>FileInfo</name>
    <message>
        <source>Файл</source>
        <translation>Файл</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Signing files</source>
        <translation>Подписание файлов</translation>
    </message>
    <message>
        <source>Signature Options</source>
        <translation>Параметры подписи</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Сертификат</translation>
    </message>
    <message>
        <source>Owner</source>
        <translation>Владелец</translation>
    </message>
    <message>
        <source>Serial number</source>
        <translation>Серийный номер</translation>
    </message>
    <message>
        <source>Validity</source>
        <translation>Срок действия</translation>
    </message>
    <message>
        <source>View</source>
        <translation>Просмотр</translation>
    </message>
    <message>
        <source>Change Certificate</source>
        <translation>Сменить</translation>
    </message>
    <message>
        <source>Choose certificate</source>
        <translation>Выбрать сертификат</translation>
    </message>
    <message>
        <source>Sign files</source>
        <translation>Подписать файлы</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>The certificate list could not be loaded.</source>
        <translation>Не удалось загрузить список сертификатов.</translation>
    </message>
    <message>
        <source>Not set</source>
        <translation>Не задан</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>Certificate has expired</source>
        <translation>Срок действия сертификата истек</translation>
    </message>
    <message>
        <source>&lt;html&gt;No certificates found.&lt;br/&gt;Connect the token to your computer and refresh the list.&lt;/html&gt;</source>
        <translation>&lt;html&gt;Сертификаты не найдены.&lt;br/&gt;Подключите токен к компьютеру и обновите список.&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Certificate search</source>
        <translation>Поиск сертификата</translation>
    </message>
    <message>
        <source>If the certificate is not found, connect the&lt;br/&gt;token to the computer and update the list</source>
        <translation>Если сертификата нет, подключите&lt;br/&gt;токен к компьютеру и обновите список</translation>
    </message>
    <message>
        <source>Update list</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Hash algorithm</source>
        <translation>Алгоритм хеширования</translation>
    </message>
    <message>
        <source>Закрыть</source>
        <translation>Закрыть</translation>
    </message>
    <message>
        <source>Open file</source>
        <translation>Открыть</translation>
    </message>
    <message>
        <source>Copy hash</source>
        <translation>Хеш в буфер</translation>
    </message>
    <message>
        <source>Subject</source>
        <translation>Субъект</translation>
    </message>
    <message>
        <source>Issuer</source>
        <translation>Издатель</translation>
    </message>
    <message>
        <source>Valid from</source>
        <translation>Действителен с</translation>
    </message>
    <message>
        <source>Valid to</source>
        <translation>Действителен по</translation>
    </message>
    <message>
        <source>SHA-1 thumbprint</source>
        <translation>Отпечаток SHA-1</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Закрыть</translation>
    </message>
</context>
<context>
    <name>orvalen::plugin::AboutDialog</name>
    <message>
        <source>Close</source>
        <translation>Закрыть</translation>
    </message>
</context>
<context>
    <name>orvalen::plugin::SystemTray</name>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>%0 signs documents and requests of web pages with the keys of your tokens and cryptographic providers.&lt;br/&gt;&lt;br/&gt;&amp;copy; %1 Orvalen&lt;br/&gt;&lt;a href=&quot;https://orvalen.example&quot;&gt;orvalen.example&lt;/a&gt;, support@orvalen.example, +7 000 000-00-00</source>
        <translation>%0 подписывает документы и запросы веб-страниц ключами ваших токенов и криптопровайдеров.&lt;br/&gt;&lt;br/&gt;&amp;copy; %1 Orvalen&lt;br/&gt;&lt;a href=&quot;https://orvalen.example&quot;&gt;orvalen.example&lt;/a&gt;, support@orvalen.example, +7 000 000-00-00</translation>
    </message>
</context>
<context>
    <name>orvalen::plugin::ui::PinDialog</name>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
</TS>
