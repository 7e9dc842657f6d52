// Russian texts of the tracker document's store, its guard and recovery screens.
export const ru: Record<string, string> = {
};
