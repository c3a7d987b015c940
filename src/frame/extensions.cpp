// The exports appended behind the fifteen: what a host application needs to know about the
// mounted image without reading whole files or editing on trial. None sends a device command.
#include "frame/trace.h"
#include "fs/fs.h"
#include "zoltapi.h"

using namespace zolt;

extern "C" ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_CheckTable(uint32_t *problems) {
  Trace("");
  Trace(">>>'ZOLT1_CheckTable'>>>");
  std::uint32_t found = 0;
  bool checked = false;
  if (!HaveImage())
    Trace("No ZOLT1 device");
  else
    checked = CheckTables(&found);
  if (problems != nullptr) *problems = found;
  return checked && found == 0 ? 1 : 0;
}

extern "C" ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetFileSize(uint16_t file_number, uint32_t *size) {
  Trace("");
  Trace(">>>'ZOLT1_GetFileSize'>>>");
  if (!HaveImage()) {
    Trace("No ZOLT1 device");
    return 0;
  }
  if (size == nullptr) {
    Trace("the size pointer must not be null.");
    return 0;
  }
  // The scan of ZOLT1_ReadFile, with its lines, so that sizing a file leaves the library as
  // reading it would (CurrentEntry included), only without the file's units.
  if (FindFile(file_number) < 0) {
    Trace("'ZOLT1_GetFileSize' error!");
    return 0;
  }
  *size = g_state.CurrentEntry.size;
  Trace("FileNO = %d, Size = %d", file_number, *size);
  return 1;
}

extern "C" ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetGeometry(ZOLT1_Geometry *geometry) {
  Trace("");
  Trace(">>>'ZOLT1_GetGeometry'>>>");
  if (!HaveImage()) {
    Trace("No ZOLT1 device");
    return 0;
  }
  if (geometry == nullptr) {
    Trace("the geometry pointer must not be null.");
    return 0;
  }
  const DeviceGeometry &g = Geo();
  *geometry = ZOLT1_Geometry{g.ClusterSize,   g.ClusterCount, g.Word2,      g.UnitSizeKB,
                             g.UnitCount,     g.FileTableSize, g.TableCluster, g.FirstDataCluster,
                             g.PanelWidth,    g.PanelHeight,  g.Word10,     g.ProtectedNum};
  Trace("Cluster %d x %d, unit %d KB x %d, %d entries, table cluster %d, data from cluster %d", g.ClusterSize,
        g.ClusterCount, g.UnitSizeKB, g.UnitCount, g.FileTableSize, g.TableCluster, g.FirstDataCluster);
  return 1;
}
