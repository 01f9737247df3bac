/*
 * Remembers in an SQLite table which provider and key container belong to the public key of a
 * certificate request, so that the key can be found again later. record() and lookUp() each call
 * open() first, which restricts the file's mode, sets up Qt's default connection and creates the
 * table if needed. Their queries then run on that default connection, the one piece of shared
 * state, until close() removes it. Database errors are logged rather than thrown, and lookUp()
 * answers none after one.
 */
#include "csr_store.h"

#include "shared/path_registry.h"
#include "shared/text_tools.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <boost/filesystem/path.hpp>
#include <boost/log/trivial.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::module::csr {

namespace {

constexpr const char *kCreateTable =
    "CREATE TABLE IF NOT EXISTS csrData ("
    "id integer PRIMARY KEY AUTOINCREMENT, "
    "publicKey VARCHAR(255), "
    "providerType integer, "
    "providerName VARCHAR(255), "
    "container VARCHAR(1024), "
    "request text, "
    "exportable interger, "
    "createdAt integer NOT NULL)";

constexpr const char *kInsert =
    "INSERT INTO csrData (publicKey, providerType, providerName, container, request, "
    "exportable, createdAt) VALUES (?, ?, ?, ?, ?, ?, ?)";

// The stored key has to be a prefix of the text asked for: a stored "0A0B" matches "0A0BFF", but
// not "0A". Rows with an empty key are left out because an empty prefix would match every text.
constexpr const char *kLookUp =
    "SELECT providerType, providerName, container FROM csrData "
    "WHERE container <> '' AND length(publicKey) > 0 "
    "AND substr(?1, 1, length(publicKey)) = publicKey ORDER BY id";

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// csr.db holds every request with its subject and key container: only the user may read it. It
// is created empty with mode 0600 (an empty file is an empty database) and an existing one is
// brought to 0600; SQLite gives its journal and WAL files the database's mode. Anything but a
// regular file of this user is left as it is.
void makePrivate(const boost::filesystem::path &path)
{
    // O_NOFOLLOW refuses a symbolic link in the last path component, and O_NONBLOCK keeps the open
    // from waiting when the path is a FIFO.
    const int fd = ::open(
        path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }

    struct stat info
    {};

    // Both the checks and fchmod work on the descriptor, so the file that was examined is the one
    // changed. The mask 07777 also covers the set-id and sticky bits. A mode of 0644 becomes 0600,
    // while a file already at 0600 skips the fchmod.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: csr.db could not be made private";
    }
    ::close(fd);
}

} // namespace

std::string publicKeyText(const std::string &publicKeyBytes)
{
    // The bytes 01 AB give "AB01". Rows and look-ups must use this same form, since SQL compares
    // the texts character by character.
    return toHex(publicKeyBytes, {}, true);
}

void open()
{
    const auto path = PathRegistry::csrDatabaseFile();
    // Must come before database.open(): SQLite would otherwise create a missing file itself, with
    // its own default mode.
    makePrivate(path);
    // Adding a connection under a name already in use replaces the old one, so repeated calls to
    // open() do not pile up connections.
    QSqlDatabase database =
        QSqlDatabase::addDatabase("QSQLITE", QLatin1String(QSqlDatabase::defaultConnection));
    database.setDatabaseName(QString::fromStdWString(path.wstring()));
    if (!database.open()) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: setDatabaseName failed";
    }
    QSqlQuery query(database);
    if (!query.exec(QLatin1String(kCreateTable))) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: query.exec failed";
    }
}

void record(const Row &row)
{
    open();
    QSqlQuery query(QSqlDatabase::database());
    const bool prepared = query.prepare(QLatin1String(kInsert));
    // The placeholders are positional: the order of these calls must follow the column list of
    // kInsert.
    query.addBindValue(fromUtf8(row.publicKey));
    query.addBindValue(row.providerType);
    query.addBindValue(fromUtf8(row.providerName));
    query.addBindValue(fromUtf8(row.container));
    query.addBindValue(fromUtf8(row.request));
    query.addBindValue(row.exportable ? 1 : 0);
    query.addBindValue(static_cast<qlonglong>(QDateTime::currentMSecsSinceEpoch()));
    if (!prepared || !query.exec()) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: query.exec failed";
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "crypto: created csrData:\n"
                            << "publicKey: " << row.publicKey << "\n"
                            << "container: " << row.container << "\n"
                            << "providerName: " << row.providerName;
}

boost::optional<Location> lookUp(const std::string &publicKeyText)
{
    open();
    QSqlQuery query(QSqlDatabase::database());
    if (!query.prepare(QLatin1String(kLookUp))) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: query.exec failed";
        return boost::none;
    }
    query.addBindValue(fromUtf8(publicKeyText));
    if (!query.exec()) {
        BOOST_LOG_TRIVIAL(warning) << "crypto: query.exec failed";
        return boost::none;
    }
    if (!query.next()) {
        return boost::none;
    }
    Location location;
    location.providerType = query.value(0).toUInt();
    location.providerName = query.value(1).toString().toStdWString();
    location.container = query.value(2).toString().toStdString();
    return location;
}

void close()
{
    const QString name = QLatin1String(QSqlDatabase::defaultConnection);
    if (QSqlDatabase::contains(name)) {
        // The false keeps database() from reopening a closed connection. The temporary handle is
        // gone by the end of this statement, which matters because removeDatabase() expects no
        // handle to be still in use.
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

} // namespace orvalen::plugin::module::csr
