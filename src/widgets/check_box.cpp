/*
 * Mirrors the remember-login setting: checked at construction only when the setting exists and is
 * non-zero, with each state change written back.
 */
#include "widgets/check_box.h"

#include "dataplane/base/config.h"

CheckBox::CheckBox(QWidget* parent) : QCheckBox(parent) {
  setChecked(false);
  if (kestanCfg.getRoot().lookupValue("v_remlogin", bo_remlogin) && bo_remlogin != 0) setChecked(true);
  connect(this, SIGNAL(stateChanged(int)), this, SLOT(setLocalRemState(int)));
}

void CheckBox::setLocalRemState(int state) {
  // Partially checked (1) counts as remembered, like checked (2).
  int remember = state > 0 ? 1 : 0;
  setConfigItem("v_remlogin", &remember, 1, 1);
}
