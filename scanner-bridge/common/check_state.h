// The backend's judgement of an executor's reply.
#pragma once

#include <QString>

#include "scanner-bridge/common/bridge_frame.h"

// The SANE status that a reply to the request `name` stands for; logs what is wrong with it.
int checkState(vodo::Message reply, QString name);
