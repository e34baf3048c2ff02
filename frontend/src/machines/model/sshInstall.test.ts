import { describe, expect, it } from "vitest";
import { addMachineSubtitle, addModes, installedMachine, installedToast, readInstallReply } from "./sshInstall";

describe("adding a machine over SSH", () => {
  it("offers the ways of adding a machine by platform", () => {
    const cases: Array<[string, { inShell: boolean; phone: boolean; windowsShell: boolean }, string[], string]> = [
      ["desktop app", { inShell: true, phone: false, windowsShell: false }, ["account", "ssh", "pairing"], "with your account, SSH, or a pairing string"],
      ["Windows app", { inShell: true, phone: false, windowsShell: true }, ["account", "pairing"], "with your account or a pairing string"],
      ["phone app", { inShell: true, phone: true, windowsShell: false }, ["account", "pairing"], "with your account or a pairing string"],
      ["browser", { inShell: false, phone: false, windowsShell: false }, ["pairing"], "with a pairing string"],
    ];
    for (const [name, p, modes, subtitle] of cases) {
      expect(addModes(p), name).toEqual(modes);
      expect(addMachineSubtitle(addModes(p)), name).toBe(subtitle);
    }
    expect(addMachineSubtitle(["ssh", "pairing"])).toBe("over SSH, or with a pairing string");
  });

  it("saves the installed machine under its relay address, named by the label or the address", () => {
    expect(installedMachine("abcdef0123456789", "  Box ")).toEqual({ id: "p2p:abcdef0123456789", label: "Box", addr: "abcdef0123456789" });
    expect(installedMachine("abcdef0123456789", "   ").label).toBe("abcdef0123…");
    expect(installedToast("Box", true)).toBe("Installed Palvenor on Box and paired it");
    expect(installedToast("Box", false)).toBe("Paired Box (its gateway was already installed)");
  });

  it("reads the install's answer and refuses one without a usable address", () => {
    expect(readInstallReply({ addr: "abc", installed_binary: true })).toEqual({ addr: "abc", installed_binary: true });
    expect(readInstallReply({ addr: "abc", installed_binary: "yes" })).toEqual({ addr: "abc", installed_binary: false });
    for (const bad of [null, {}, { addr: "" }, { addr: "a b" }, { addr: 12 }, { addr: "x".repeat(513) }, "abc"]) {
      expect(readInstallReply(bad), JSON.stringify(bad)).toBeNull();
    }
  });
});
