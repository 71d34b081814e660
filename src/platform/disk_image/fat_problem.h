// Why a FAT volume cannot be used or changed as asked.
#pragma once

namespace kedro {

enum class FatProblem { None, NotFat, SectorSize, ChainLoops, ChainsCross, PastEnd, SizeDisagrees, FolderLoops, RootFull, NoRoom };

}  // namespace kedro
