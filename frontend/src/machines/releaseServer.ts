// The release server that install commands point at: a setting of the build.
const configured: unknown = import.meta.env.VITE_GW_RELEASE_ORIGIN;
export const releaseServer = typeof configured === "string" && configured !== "" ? configured : "https://releases.palvenor.com";
