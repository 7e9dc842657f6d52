// Russian texts of the Manage area.
export const ru: Record<string, string> = {
};
