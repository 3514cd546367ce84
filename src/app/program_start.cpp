#include "app/program_start.h"

#include <QByteArray>

#include "app/single_application.h"
#include "control/mainmsg.h"
#include "dataplane/config.h"

bool startEngine(const QString& programDir) {
  const QByteArray dir = programDir.toLocal8Bit();
  if (config_path_init(dir.constData()) != 0) return false;
  initLog4cpp();
  if (loadConfig() != 0) resetConfig();
  setWindowMessageSink(&SingleApplication::emitMessage);
  mainmsgInit();
  return true;
}
