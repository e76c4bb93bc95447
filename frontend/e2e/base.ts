// Each test worker drives a service of its own (started by the global set-up),
// so workflows, preferences and runs of tests running side by side never meet.
export const base = () => process.env[`VZ_BASE_URL_${process.env.TEST_PARALLEL_INDEX ?? 0}`]!;
