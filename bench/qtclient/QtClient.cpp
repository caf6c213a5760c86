// bench_qt_client: Qt SerialBus's QModbusTcpClient as a peer of the end-to-end benchmark. It sends
// every request of an operation at once (QModbusTcpClient writes each request as it is asked for,
// without a cap) and waits for all their replies.
//
//   bench_qt_client PORT read|write REGISTERS PER_REQUEST COUNT
//
// Connects to 127.0.0.1:PORT, does the operation (holding registers of slave 1 from address 0)
// once to warm up, then COUNT times, and prints "OK" and the milliseconds of each, or "FAILED" and
// why. Exit status 0 when every operation succeeded.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusTcpClient>
#include <QTimer>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6 || (std::strcmp(argv[2], "read") != 0 && std::strcmp(argv[2], "write") != 0)) {
        std::fprintf(stderr, "usage: bench_qt_client PORT read|write REGISTERS PER_REQUEST COUNT\n");
        return 1;
    }
    const int port = std::atoi(argv[1]);
    const bool write = std::strcmp(argv[2], "write") == 0;
    const int registers = std::atoi(argv[3]);
    const int perRequest = std::atoi(argv[4]);
    const int count = std::atoi(argv[5]);

    QModbusTcpClient client;
    client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    client.setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    client.setTimeout(5000);
    client.setNumberOfRetries(0);

    std::vector<double> times;
    int round = -1; // -1: the warm-up
    int pending = 0;
    bool failed = false;
    QElapsedTimer timer;

    std::function<void()> startRound = [&] {
        if (round == count) {
            app.exit(0);
            return;
        }
        pending = 0;
        timer.start();
        for (int first = 0; first < registers; first += perRequest) {
            const int n = std::min(perRequest, registers - first);
            QModbusReply* reply = nullptr;
            if (write) {
                QList<quint16> values;
                for (int i = 0; i < n; ++i)
                    values.append(quint16((first + i) * 7));
                reply = client.sendWriteRequest(
                    QModbusDataUnit(QModbusDataUnit::HoldingRegisters, first, values), 1);
            } else {
                reply = client.sendReadRequest(
                    QModbusDataUnit(QModbusDataUnit::HoldingRegisters, first, quint16(n)), 1);
            }
            if (!reply) {
                std::printf("FAILED %s\n", client.errorString().toUtf8().constData());
                app.exit(2);
                return;
            }
            ++pending;
            QObject::connect(reply, &QModbusReply::finished, &app, [&, reply] {
                if (reply->error() != QModbusDevice::NoError && !failed) {
                    failed = true;
                    std::printf("FAILED %s\n", reply->errorString().toUtf8().constData());
                    app.exit(2);
                }
                reply->deleteLater();
                if (--pending == 0 && !failed) {
                    if (round >= 0) times.push_back(double(timer.nsecsElapsed()) / 1e6);
                    ++round;
                    QTimer::singleShot(0, &app, startRound);
                }
            });
        }
    };
    QObject::connect(&client, &QModbusDevice::stateChanged, &app, [&](QModbusDevice::State s) {
        if (s == QModbusDevice::ConnectedState) startRound();
    });
    QObject::connect(&client, &QModbusDevice::errorOccurred, &app, [&](QModbusDevice::Error e) {
        if (e == QModbusDevice::ConnectionError && !failed) {
            failed = true;
            std::printf("FAILED %s\n", client.errorString().toUtf8().constData());
            app.exit(2);
        }
    });
    QTimer::singleShot(0, &app, [&] {
        if (!client.connectDevice()) {
            std::printf("FAILED %s\n", client.errorString().toUtf8().constData());
            app.exit(2);
        }
    });
    const int rc = app.exec();
    if (rc == 0) {
        std::printf("OK");
        for (double t : times)
            std::printf(" %.3f", t);
        std::printf("\n");
    }
    client.disconnectDevice();
    return rc;
}
