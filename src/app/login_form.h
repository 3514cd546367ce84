// The main window's form, with the complete types its promoted widgets need.
#pragma once

#include "widgets/connecting.h"
#include "ui_loginwin.h"
