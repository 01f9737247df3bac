#pragma once

#include <QByteArray>
#include <QIODevice>

#include <algorithm>

namespace orvalen::plugin::testing {

/// A connection's bytes as they arrive: a reader sees only what has come so far, as it sees a
/// socket's buffer. Read-only and sequential.
class ArrivingBytes final : public QIODevice
{
public:
    ArrivingBytes() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    void arrive(const QByteArray &bytes) { arrived_ += bytes; }

    bool isSequential() const override { return true; }

    qint64 bytesAvailable() const override { return arrived_.size() - position_; }

    bool canReadLine() const override { return arrived_.indexOf('\n', position_) >= 0; }

protected:
    qint64 readData(char *data, qint64 size) override
    {
        const qint64 taken = std::min<qint64>(size, bytesAvailable());
        std::copy_n(arrived_.constData() + position_, taken, data);
        position_ += static_cast<int>(taken);
        return taken;
    }

    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray arrived_;
    int position_ = 0;
};

} // namespace orvalen::plugin::testing
