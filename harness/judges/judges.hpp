// The judges of the catalogue's guests, one factory each (the files of this directory).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "judge.hpp"

namespace suite::judges {

std::unique_ptr<Judge> tickSlowJudge();
std::unique_ptr<Judge> tickFastJudge();
std::unique_ptr<Judge> ptyEchoJudge();
std::unique_ptr<Judge> shmPingpongJudge();
std::unique_ptr<Judge> msgqPingpongJudge();
std::unique_ptr<Judge> mappedCounterJudge();
std::unique_ptr<Judge> pairDrainJudge();
std::unique_ptr<Judge> pairRecordsJudge();
// `listing`: the lines "ls *" prints in the working directory the driver prepares.
std::unique_ptr<Judge> popenRelayJudge(std::vector<std::string> listing);
std::unique_ptr<Judge> mapsScanJudge();
std::unique_ptr<Judge> signalStormJudge();
std::unique_ptr<Judge> reexecSignalJudge();
std::unique_ptr<Judge> sigchldGuardJudge();
std::unique_ptr<Judge> threadOwnStackJudge();
std::unique_ptr<Judge> atforkEchoJudge();
std::unique_ptr<Judge> atforkThreadJudge();
std::unique_ptr<Judge> ckptRequestJudge();
std::unique_ptr<Judge> libckptRequestJudge(int calls);
std::unique_ptr<Judge> cellHostJudge();
std::unique_ptr<Judge> ctorHostJudge();

}  // namespace suite::judges
