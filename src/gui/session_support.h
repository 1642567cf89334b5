#pragma once

#include <exception>

#include <QString>
#include <QStringList>

#include "core/config_manager.h"

class QTimer;

// Pieces shared by the account flows and the device list: ending a session on this machine,
// the timers' disposal, and keeping secrets out of anything shown or printed.
namespace tandrel {

class MainWindow;

// Stops a held timer, hands it over for deferred deletion (safe from inside its own tick)
// and forgets it.
void dispose_timer(QTimer*& timer);

// The MQTT credentials that device calls authenticate with; throws tandrel::Error when the
// store holds none, before anything is sent.
MqttCreds require_mqtt_creds(const ConfigManager& cfg);

// Ends the session on this machine: disconnects and drops the MQTT client, stops both
// session timers, wipes the local store, forgets the account and device, shows the sign-in
// page. A failed wipe is reported in a box once the rest is done.
void end_local_session(MainWindow& window);

// The failure's description, with every non-empty secret among `secrets` replaced.
QString describe_failure(const std::exception& failure, const QStringList& secrets = {});

// The text with its line breaks folded into spaces, for a diagnostic line.
QString one_line(QString text);

} // namespace tandrel
