// The update package's two tables: which product files may change, which
// scripts are replaced, and the resource identifier that carries each one's
// patch or new text. Plain data, no dependencies (the packer lists it too).
#include "phases/catalogue.h"

namespace {

// The identifiers a fresh run starts with; ResetFileCatalogue copies them back.
constexpr CatalogueEntry INITIAL_FILE_CATALOGUE[FILE_CATALOGUE_SIZE] = {
    // Product modules directly in the installation directory.
    {1000, "VNTLCOMN.DLL"},
    {1001, "VNTLBASE.DLL"},
    {1002, "VNTLGRAF.DLL"},
    {1003, "VNTLTEXT.DLL"},
    {1004, "VNTLPRNT.DLL"},
    {1005, "VNTLFONT.DLL"},
    {1006, "VNTLCLIP.DLL"},
    {1007, "VNTLDRAW.DLL"},
    {1008, "VNTLIMPT.DLL"},
    {1009, "VNTLEXPT.DLL"},
    {1010, "VNTLSPEL.DLL"},
    {1011, "VNTLTABL.DLL"},
    {1012, "VNTLCHRT.DLL"},
    {1013, "VNTLMATH.DLL"},
    {1014, "VNTLDLGS.DLL"},
    {1015, "VNTLHELP.DLL"},
    {1016, "VNTLNET.DLL"},
    {1017, "VNTLREXX.DLL"},
    {1018, "VNTLUTIL.DLL"},
    {1019, "VNTLRES.DLL"},
    {3000, "VNTSETUP.EXE"},
    // Programs.
    {2000, "VINTREL.EXE"},
    {2001, "VNTVIEW.EXE"},
    {2002, "VNTCONV.EXE"},
    {2003, "VNTREG.EXE"},
    // The backup component in its own subdirectory. Pairs sharing a base name
    // (one patch file each): VBKUI, VBKTAPE, VBKREST, VBKFILT, VBKMEDIA,
    // VBKWIZ, VBKSPAN; the first of each pair carries the patch.
    {4000, "VNTBACK\\VBKCORE.DLL"},
    {4001, "VNTBACK\\VBKMAIN.EXE"},
    {4002, "VNTBACK\\VBKSCHED.EXE"},
    {4003, "VNTBACK\\VBKUI.DLL"},
    {4004, "VNTBACK\\VBKUI.HLP"},
    {4005, "VNTBACK\\VBKTAPE.DLL"},
    {4006, "VNTBACK\\VBKTAPE.INF"},
    {4007, "VNTBACK\\VBKDISK.DLL"},
    {4008, "VNTBACK\\VBKNET.DLL"},
    {4009, "VNTBACK\\VBKLOG.DLL"},
    {4010, "VNTBACK\\VBKCAT.DLL"},
    {4011, "VNTBACK\\VBKREST.EXE"},
    {4012, "VNTBACK\\VBKREST.HLP"},
    {4013, "VNTBACK\\VBKCOMP.DLL"},
    {4014, "VNTBACK\\VBKCRYP.DLL"},
    {4015, "VNTBACK\\VBKFILT.DLL"},
    {4016, "VNTBACK\\VBKFILT.FLT"},
    {4017, "VNTBACK\\VBKMEDIA.DLL"},
    {4018, "VNTBACK\\VBKMEDIA.DMD"},
    {4019, "VNTBACK\\VBKWIZ.EXE"},
    {4020, "VNTBACK\\VBKWIZ.INF"},
    {4021, "VNTBACK\\VBKVERIF.DLL"},
    {4022, "VNTBACK\\VBKSCSI.DMD"},
    {4023, "VNTBACK\\VBKIDE.DMD"},
    {4024, "VNTBACK\\VBKUSER.HLP"},
    {4025, "VNTBACK\\VBKREF.INF"},
    {4026, "VNTBACK\\VBKEXCL.FLT"},
    {4027, "VNTBACK\\VBKAGENT.EXE"},
    {4028, "VNTBACK\\VBKSPAN.DLL"},
    {4029, "VNTBACK\\VBKSPAN.HLP"},
    {4030, "VNTBACK\\VBKSTAT.DLL"},
    {4031, "VNTBACK\\VBKOPT.DLL"},
    {4032, "VNTBACK\\VBKLANG.DLL"},
    {4033, "VNTBACK\\VBKTIPS.INF"},
    // Add-ons.
    {5000, "VNTSRCH.DLL"},
    {5001, "VNTLINK.DLL"},
    {5002, "VNTTRAY.EXE"},
};

}  // namespace

CatalogueEntry FileCatalogue[FILE_CATALOGUE_SIZE] = {
#define ENTRY(i) INITIAL_FILE_CATALOGUE[i]
    ENTRY(0),  ENTRY(1),  ENTRY(2),  ENTRY(3),  ENTRY(4),  ENTRY(5),  ENTRY(6),  ENTRY(7),  ENTRY(8),
    ENTRY(9),  ENTRY(10), ENTRY(11), ENTRY(12), ENTRY(13), ENTRY(14), ENTRY(15), ENTRY(16), ENTRY(17),
    ENTRY(18), ENTRY(19), ENTRY(20), ENTRY(21), ENTRY(22), ENTRY(23), ENTRY(24), ENTRY(25), ENTRY(26),
    ENTRY(27), ENTRY(28), ENTRY(29), ENTRY(30), ENTRY(31), ENTRY(32), ENTRY(33), ENTRY(34), ENTRY(35),
    ENTRY(36), ENTRY(37), ENTRY(38), ENTRY(39), ENTRY(40), ENTRY(41), ENTRY(42), ENTRY(43), ENTRY(44),
    ENTRY(45), ENTRY(46), ENTRY(47), ENTRY(48), ENTRY(49), ENTRY(50), ENTRY(51), ENTRY(52), ENTRY(53),
    ENTRY(54), ENTRY(55), ENTRY(56), ENTRY(57), ENTRY(58), ENTRY(59), ENTRY(60), ENTRY(61),
#undef ENTRY
};

const CatalogueEntry ScriptCatalogue[SCRIPT_CATALOGUE_SIZE] = {
    {10000, "VNTINST.cmd"},  {10001, "VNTSTART.cmd"}, {10002, "VNTREGIS.cmd"},
    {10003, "VNTFOLDR.cmd"}, {10004, "VNTCLEAN.cmd"}, {10005, "VNTBKUP.cmd"},
};

const int32_t PatchResourceIds[PATCH_RESOURCE_COUNT] = {
    1000, 1002, 1003, 1005, 1006, 1008, 1009, 1010, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 2000,
    2001, 2002, 2003, 4000, 4001, 4003, 4005, 4010, 4011, 4015, 4017, 4019, 4021, 4027, 4028, 5000, 5002,
};

void ResetFileCatalogue(void) {
  for (int i = 0; i < FILE_CATALOGUE_SIZE; ++i) FileCatalogue[i] = INITIAL_FILE_CATALOGUE[i];
}
